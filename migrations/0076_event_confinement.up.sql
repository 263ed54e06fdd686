-- A user's history walks that user's events in order and stops at its page. An event that some reader may not
-- see (one of its repositories is private, deleted or inactive, or one of its pulls is private) carries the
-- repository that confines it, so a reader who can see nothing of that repository never walks past it: the
-- open events are read through one index and the confined ones only through the repositories the reader may
-- reach. The column is only what a history may skip: the event-visibility rule still judges every event read.
alter table event add column confined_by bigint;

-- The least repository among an event's repository, pull and thread scopes that confines it (not stored,
-- private, deleted or inactive, or a pull of it not stored or private); none when every reader may see all of
-- them. Any confining repository will do: a reader sees the event only when it sees every one of them. An id
-- too long to be a key is no stored repository; it is confined by 0, which no reader reaches. In PL/pgSQL,
-- whose plans a session keeps, as the triggers below call it for every row.
create function event_confining_repo(scopes text[]) returns bigint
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

-- A new event is judged as it is stored, whoever stores it. Scopes that fail the table's check are left
-- for the check to refuse.
create function event_confinement_insert() returns trigger
language plpgsql as $$
begin
    if event_scopes_are_valid(new.scopes) then
        new.confined_by := event_confining_repo(new.scopes);
    end if;
    return new;
end;
$$;
create trigger event_confinement_insert before insert on event
    for each row execute function event_confinement_insert();

-- A change of who may see a repository (its visibility, status or activity) judges its events again in the
-- changing transaction: those naming it, its pulls or its threads (a pull's events may name only the pull).
create function event_confinement_follow_repo() returns trigger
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
create trigger event_confinement_follow_repo after update of visibility, status, is_active on repo
    for each row
    when (old.visibility is distinct from new.visibility or old.status is distinct from new.status
          or old.is_active is distinct from new.is_active)
    execute function event_confinement_follow_repo();

-- The same for a pull whose visibility changes: the events naming it.
create function event_confinement_follow_pull() returns trigger
language plpgsql as $$
begin
    update event set confined_by = event_confining_repo(event.scopes)
    where event.scopes && array['pull:' || new.target_repo_id || '/' || new.id, 'pull:' || new.source_repo_id || '/' || new.id]
      and event.confined_by is distinct from event_confining_repo(event.scopes);
    return null;
end;
$$;
create trigger event_confinement_follow_pull after update of visibility on repo_pull
    for each row when (old.visibility is distinct from new.visibility)
    execute function event_confinement_follow_pull();

update event set confined_by = event_confining_repo(scopes) where event_confining_repo(scopes) is not null;

-- The open events of an actor in order; the confined ones by their repository, in order within it.
create index idx_event_actor_open on event (actor_user_id, id) where confined_by is null;
create index idx_event_actor_confined on event (actor_user_id, confined_by, id) where confined_by is not null;
