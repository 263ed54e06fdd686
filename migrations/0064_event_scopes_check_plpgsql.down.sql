-- A null element is no address, so it makes the whole list invalid rather than being skipped.
create or replace function event_scopes_are_valid(scopes text[]) returns boolean
language sql immutable as $$
    select coalesce(bool_and(coalesce(s ~ '^(repo:[1-9][0-9]*|pull:[1-9][0-9]*/[1-9][0-9]*|thread:[1-9][0-9]*/[1-9][0-9]*|team:[1-9][0-9]*|user:[1-9][0-9]*)$', false)), false)
    from unnest(scopes) as s
$$;
