-- The check of an event's scopes runs at every event stored, inside the stretch where a write holds its
-- repository's row. Read as a query over the unnested list, each call started an executor; a loop over the
-- elements does the same test for a fraction of that. Same test: every element is one canonical address, a
-- null element or an empty list (or none) is no list; a list of lists is read element by element.
create or replace function event_scopes_are_valid(scopes text[]) returns boolean
language plpgsql immutable as $$
declare
    scope text;
begin
    if cardinality(scopes) > 0 then
        foreach scope in array scopes loop
            if scope is null
               or scope !~ '^(repo:[1-9][0-9]*|pull:[1-9][0-9]*/[1-9][0-9]*|thread:[1-9][0-9]*/[1-9][0-9]*|team:[1-9][0-9]*|user:[1-9][0-9]*)$' then
                return false;
            end if;
        end loop;
        return true;
    end if;
    return false;
end;
$$;
