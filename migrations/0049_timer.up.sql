create table timer (
    id bigserial primary key,
    uuid uuid not null unique default gen_random_uuid(),
    created_by_id bigint not null references user_ (id) on delete cascade,
    team_id bigint references team (id) on delete cascade,
    repo_id bigint references repo (id) on delete cascade,
    message text not null,
    schedule_kind text not null,
    run_at timestamptz,
    every_seconds integer,
    time_of_day time,
    days_of_week smallint[],
    timezone text not null default 'UTC',
    status text not null default 'active',
    next_run_at timestamptz,
    last_run_at timestamptz,
    run_count integer not null default 0,
    created_at timestamptz not null default now(),
    constraint timer_schedule_kind_valid check (schedule_kind in ('once', 'interval')),
    constraint timer_status_valid check (status in ('active', 'paused', 'completed', 'cancelled')),
    constraint timer_scope_exclusive check (repo_id is null or team_id is null),
    constraint timer_schedule_shape check (
        (schedule_kind = 'once' and run_at is not null
            and every_seconds is null and time_of_day is null and days_of_week is null)
        or (schedule_kind = 'interval' and run_at is null
            and num_nonnulls(every_seconds, time_of_day) = 1
            and (days_of_week is null or time_of_day is not null))
    ),
    constraint timer_every_seconds_positive check (every_seconds is null or every_seconds > 0),
    -- cardinality is 0 for an empty array where array_length gives null; null elements are no day.
    constraint timer_days_of_week_valid check (
        days_of_week is null
        or (cardinality(days_of_week) between 1 and 7
            and days_of_week <@ array[0, 1, 2, 3, 4, 5, 6]::smallint[]
            and array_position(days_of_week, null) is null)
    )
);
create index timer_due_idx on timer (next_run_at) where status = 'active';
create index timer_created_by_id_idx on timer (created_by_id);
create index timer_team_id_idx on timer (team_id) where team_id is not null;
create index timer_repo_id_idx on timer (repo_id) where repo_id is not null;
