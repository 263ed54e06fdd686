-- The check of an event's scopes runs at every event stored. As an SQL function with a FROM clause it could
-- not be inlined, so its body was parsed and planned again at every call; in PL/pgSQL the session keeps its
-- plan. Same test: every element is one canonical address, a null element or an empty list is no list.
create or replace function event_scopes_are_valid(scopes text[]) returns boolean
language plpgsql immutable as $$
begin
    return coalesce((
        select bool_and(coalesce(s ~ '^(repo:[1-9][0-9]*|pull:[1-9][0-9]*/[1-9][0-9]*|thread:[1-9][0-9]*/[1-9][0-9]*|team:[1-9][0-9]*|user:[1-9][0-9]*)$', false))
        from unnest(scopes) as s), false);
end;
$$;
