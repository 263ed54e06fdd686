-- Back to the judgements that each wrote out what keeps readers from an event, and took no lock: an event judged
-- while a change of who may see its repository is under way may again miss that change.
create or replace function event_confining_repo(scopes text[]) returns bigint
language plpgsql stable set enable_seqscan = off as $$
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
    if scopes is null then
        return null;
    end if;
    foreach scope in array scopes loop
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
    return confining;
end;
$$;

create or replace function event_confinement_insert() returns trigger
language plpgsql as $$
begin
    new.confined_by := event_confining_repo(new.scopes);
    return new;
end;
$$;

create or replace function event_confinement_of(repo_id bigint, pull_id bigint) returns bigint
language plpgsql stable as $$
declare
    seqscan constant text := current_setting('enable_seqscan');
    is_open boolean;
begin
    perform set_config('enable_seqscan', 'off', true);
    select repo.is_active and repo.status <> 'deleted' and repo.visibility = 'public' into is_open
    from repo where repo.id = repo_id;
    if is_open and pull_id is not null then
        is_open := exists (select from repo_pull where repo_pull.id = pull_id and repo_pull.visibility = 'public');
    end if;
    perform set_config('enable_seqscan', seqscan, true);
    if is_open then
        return null;
    end if;
    return repo_id;
end;
$$;

create or replace function event_confinement_follow_repo() returns trigger
language plpgsql set enable_seqscan = off as $$
begin
    if new.is_active and new.status <> 'deleted' and new.visibility = 'public' then
        -- Each event judged once, before any of them changes.
        with judged as materialized (
            select event.id, event_confining_repo(event.scopes) as confined_by
            from event
            where event.confined_by = new.id
        )
        update event set confined_by = judged.confined_by
        from judged
        where event.id = judged.id and event.confined_by is distinct from judged.confined_by;
    else
        update event set confined_by = new.id
        where event.scopes && (array['repo:' || new.id]
                               || array(select 'pull:' || new.id || '/' || repo_pull.id from repo_pull
                                        where repo_pull.target_repo_id = new.id or repo_pull.source_repo_id = new.id)
                               || array(select 'thread:' || new.id || '/' || repo_thread.id from repo_thread
                                        where repo_thread.repo_id = new.id))
          and (event.confined_by is null or event.confined_by > new.id);
    end if;
    return null;
end;
$$;
drop trigger event_confinement_follow_repo on repo;
create trigger event_confinement_follow_repo after update of visibility, status, is_active on repo
    for each row
    when ((old.is_active and old.status <> 'deleted' and old.visibility = 'public')
          is distinct from (new.is_active and new.status <> 'deleted' and new.visibility = 'public'))
    execute function event_confinement_follow_repo();

create or replace function event_confinement_follow_pull() returns trigger
language plpgsql set enable_seqscan = off as $$
begin
    -- Each event judged once, before any of them changes.
    with judged as materialized (
        select event.id, event_confining_repo(event.scopes) as confined_by
        from event
        where event.scopes && array['pull:' || new.target_repo_id || '/' || new.id, 'pull:' || new.source_repo_id || '/' || new.id]
    )
    update event set confined_by = judged.confined_by
    from judged
    where event.id = judged.id and event.confined_by is distinct from judged.confined_by;
    return null;
end;
$$;

drop function event_named_repo_keys(text[]);
drop function event_confinement_lock_key(bigint);
drop function event_confinement_lock_class();
drop function event_pull_lets_every_reader_in(text);
drop function event_repo_lets_every_reader_in(boolean, text, text);
