-- Back to the check as a query over the unnested list, and to a confinement that probes every scope.
create or replace function event_scopes_are_valid(scopes text[]) returns boolean
language plpgsql immutable as $$
begin
    return coalesce((
        select bool_and(coalesce(s ~ '^(repo:[1-9][0-9]*|pull:[1-9][0-9]*/[1-9][0-9]*|thread:[1-9][0-9]*/[1-9][0-9]*|team:[1-9][0-9]*|user:[1-9][0-9]*)$', false))
        from unnest(scopes) as s), false);
end;
$$;

create or replace function event_confinement_insert() returns trigger
language plpgsql as $$
declare
    scope text;
    repo_digits text;
    pull_digits text;
    repo_id bigint;
    confining bigint;
    is_open boolean;
begin
    new.confined_by := null;
    if new.scopes is null then
        return new;
    end if;
    foreach scope in array new.scopes loop
        continue when scope is null
                      or scope !~ '^(repo:[1-9][0-9]*|pull:[1-9][0-9]*/[1-9][0-9]*|thread:[1-9][0-9]*/[1-9][0-9]*)$';
        repo_digits := split_part(split_part(scope, ':', 2), '/', 1);
        repo_id := case when length(repo_digits) <= 18 then repo_digits::bigint else 0 end;
        continue when repo_id >= confining;
        select repo.is_active and repo.status <> 'deleted' and repo.visibility = 'public' into is_open
        from repo where repo.id = repo_id;
        if is_open and starts_with(scope, 'pull:') then
            pull_digits := split_part(scope, '/', 2);
            if length(pull_digits) > 18 then
                is_open := false;
            else
                is_open := exists (select from repo_pull
                                   where repo_pull.id = pull_digits::bigint and repo_pull.visibility = 'public');
            end if;
        end if;
        if is_open is not true then
            confining := repo_id;
        end if;
    end loop;
    new.confined_by := confining;
    return new;
end;
$$;
