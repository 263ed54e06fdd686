-- A null element is no address, so it makes the whole list invalid rather than being skipped.
create function event_scopes_are_valid(scopes text[]) returns boolean
language sql immutable as $$
    select coalesce(bool_and(coalesce(s ~ '^(repo:[1-9][0-9]*|pull:[1-9][0-9]*/[1-9][0-9]*|thread:[1-9][0-9]*/[1-9][0-9]*|team:[1-9][0-9]*|user:[1-9][0-9]*)$', false)), false)
    from unnest(scopes) as s
$$;

create table event (
    id bigint generated always as identity primary key,
    kind text not null,
    actor_user_id bigint references user_ (id),
    scopes text[] not null,
    summary jsonb not null,
    created_at timestamptz not null default now(),
    constraint event_scopes_not_empty check (cardinality(scopes) > 0),
    constraint valid_event_scopes check (event_scopes_are_valid(scopes))
);
create index idx_event_kind on event (kind);
create index idx_event_scopes on event using gin (scopes);
