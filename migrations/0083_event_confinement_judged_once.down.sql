-- Back to a judgement of its own for a new event, and to the search and the query judging stored events twice a
-- row at every change of a repository's visibility, status or activity.
drop trigger event_confinement_follow_repo on repo;
create trigger event_confinement_follow_repo after update of visibility, status, is_active on repo
    for each row
    when (old.visibility is distinct from new.visibility or old.status is distinct from new.status
          or old.is_active is distinct from new.is_active)
    execute function event_confinement_follow_repo();
drop index idx_event_confined_by;
create or replace function event_confining_repo(scopes text[]) returns bigint
language plpgsql stable as $$
begin
    return (
        select min(c.repo_id)
        from (select s,
                     case when length(split_part(substr(s, strpos(s, ':') + 1), '/', 1)) <= 18
                          then split_part(substr(s, strpos(s, ':') + 1), '/', 1)::bigint else 0 end as repo_id,
                     case when s like 'pull:%' and length(split_part(s, '/', 2)) <= 18
                          then split_part(s, '/', 2)::bigint end as pull_id
              from unnest(scopes) as s
              where s ~ '^(repo|pull|thread):[0-9]+(/[0-9]+)?$') as c
        left join repo on repo.id = c.repo_id
        left join repo_pull on repo_pull.id = c.pull_id
        where repo.id is null
           or not repo.is_active
           or repo.status = 'deleted'
           or repo.visibility <> 'public'
           or (c.s like 'pull:%' and (repo_pull.id is null or repo_pull.visibility <> 'public')));
end;
$$;
create or replace function event_confinement_follow_repo() returns trigger
language plpgsql as $$
begin
    update event set confined_by = event_confining_repo(event.scopes)
    where event.scopes && (array['repo:' || new.id]
                           || array(select 'pull:' || new.id || '/' || repo_pull.id from repo_pull
                                    where repo_pull.target_repo_id = new.id or repo_pull.source_repo_id = new.id)
                           || array(select 'thread:' || new.id || '/' || repo_thread.id from repo_thread
                                    where repo_thread.repo_id = new.id))
      and event.confined_by is distinct from event_confining_repo(event.scopes);
    return null;
end;
$$;
create or replace function event_confinement_follow_pull() returns trigger
language plpgsql as $$
begin
    update event set confined_by = event_confining_repo(event.scopes)
    where event.scopes && array['pull:' || new.target_repo_id || '/' || new.id, 'pull:' || new.source_repo_id || '/' || new.id]
      and event.confined_by is distinct from event_confining_repo(event.scopes);
    return null;
end;
$$;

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
