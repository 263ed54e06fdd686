create or replace function event_confinement_insert() returns trigger
language plpgsql as $$
begin
    if event_scopes_are_valid(new.scopes) then
        new.confined_by := event_confining_repo(new.scopes);
    end if;
    return new;
end;
$$;
