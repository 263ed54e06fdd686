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

-- The confinement of a new event probes each repository once: a repository already seen open is not read
-- again for a later scope (an event of a thread names its repository and the thread), and a pull's scope
-- reads its repository and the pull in one probe. The same repository confines as before. A session keeps
-- the plans of these probes for its life: planned while the tables held a few rows (a new site's first
-- writes), a probe that reads a table through stays so however far the table grows, so they go by key.
create or replace function event_confinement_insert() returns trigger
language plpgsql set enable_seqscan = off as $$
declare
    scope text;
    repo_digits text;
    pull_digits text;
    repo_id bigint;
    pull_id bigint;
    confining bigint;
    is_open boolean;
    pull_open boolean;
    open_repos bigint[] := '{}';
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
        if starts_with(scope, 'pull:') then
            pull_digits := split_part(scope, '/', 2);
            pull_id := case when length(pull_digits) <= 18 then pull_digits::bigint end;
            if repo_id = any(open_repos) then
                is_open := true;
                pull_open := exists (select from repo_pull where repo_pull.id = pull_id and repo_pull.visibility = 'public');
            else
                select repo.is_active and repo.status <> 'deleted' and repo.visibility = 'public',
                       exists (select from repo_pull where repo_pull.id = pull_id and repo_pull.visibility = 'public')
                into is_open, pull_open
                from repo where repo.id = repo_id;
            end if;
        else
            continue when repo_id = any(open_repos);
            select repo.is_active and repo.status <> 'deleted' and repo.visibility = 'public' into is_open
            from repo where repo.id = repo_id;
            pull_open := true;
        end if;
        if is_open then
            open_repos := open_repos || repo_id;
        end if;
        if is_open is not true or not pull_open then
            confining := repo_id;
        end if;
    end loop;
    new.confined_by := confining;
    return new;
end;
$$;
