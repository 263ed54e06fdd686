-- Shared by every lock, so fence tokens increase across all of them and never repeat.
create sequence named_lock_fence_seq as bigint;

-- Every change of the lock graph takes this row "for update" first.
create table lock_graph_guard (
    id smallint primary key,
    constraint lock_graph_guard_singleton check (id = 1)
);
insert into lock_graph_guard (id) values (1);

create table named_lock (
    id bigserial primary key,
    uuid uuid not null unique default gen_random_uuid(),
    scope_user_id bigint references user_ (id) on delete cascade,
    team_id bigint references team (id) on delete cascade,
    repo_id bigint references repo (id) on delete cascade,
    name text not null,
    holder_user_id bigint references user_ (id) on delete set null,
    hold_depth integer not null default 0,
    lease_expires_at timestamptz,
    fence_token bigint,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    constraint named_lock_scope_exclusive check (num_nonnulls(scope_user_id, team_id, repo_id) = 1),
    constraint named_lock_name_valid check (char_length(name) between 1 and 200 and name ~ '^[A-Za-z0-9._-]+$'),
    constraint named_lock_holder_state_valid check (
        (holder_user_id is null and hold_depth = 0 and lease_expires_at is null and fence_token is null)
        or (holder_user_id is not null and hold_depth > 0 and lease_expires_at is not null
            and fence_token is not null)
    )
);
create unique index named_lock_user_name_unique on named_lock (scope_user_id, name) where scope_user_id is not null;
create unique index named_lock_team_name_unique on named_lock (team_id, name) where team_id is not null;
create unique index named_lock_repo_name_unique on named_lock (repo_id, name) where repo_id is not null;
create index named_lock_lease_expiry_idx on named_lock (lease_expires_at) where holder_user_id is not null;

create table lock_ticket (
    id bigserial primary key,
    uuid uuid not null unique default gen_random_uuid(),
    request_uuid uuid not null,
    lock_id bigint not null references named_lock (id) on delete cascade,
    created_by_id bigint not null references user_ (id) on delete cascade,
    status text not null,
    lease_seconds integer not null,
    wait_expires_at timestamptz,
    fence_token bigint,
    held_at timestamptz,
    finished_at timestamptz,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    constraint lock_ticket_status_valid check (
        status in ('waiting', 'held', 'released', 'cancelled', 'expired', 'deadlocked')),
    constraint lock_ticket_lease_seconds_valid check (lease_seconds between 5 and 300),
    constraint lock_ticket_state_valid check (
        (status = 'waiting' and wait_expires_at is not null
            and fence_token is null and held_at is null and finished_at is null)
        or (status = 'held' and wait_expires_at is not null and fence_token is not null
            and held_at is not null and finished_at is null)
        or (status in ('released', 'cancelled', 'expired', 'deadlocked') and finished_at is not null)
    ),
    constraint lock_ticket_identity_request_unique unique (created_by_id, request_uuid)
);
create index lock_ticket_lock_queue_idx on lock_ticket (lock_id, id) where status = 'waiting';
create index lock_ticket_wait_expiry_idx on lock_ticket (wait_expires_at) where status = 'waiting';
create index lock_ticket_holder_idx on lock_ticket (lock_id, created_by_id) where status = 'held';
create index lock_ticket_terminal_age_idx on lock_ticket (finished_at, id)
    where status in ('released', 'cancelled', 'expired', 'deadlocked');
