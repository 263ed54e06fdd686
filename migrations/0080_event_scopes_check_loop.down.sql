-- Back to the check as a query over the unnested list.
create or replace function event_scopes_are_valid(scopes text[]) returns boolean
language plpgsql immutable as $$
begin
    return coalesce((
        select bool_and(coalesce(s ~ '^(repo:[1-9][0-9]*|pull:[1-9][0-9]*/[1-9][0-9]*|thread:[1-9][0-9]*/[1-9][0-9]*|team:[1-9][0-9]*|user:[1-9][0-9]*)$', false))
        from unnest(scopes) as s), false);
end;
$$;
