-- What keeps readers from an event has one home: event_repo_lets_every_reader_in and
-- event_pull_lets_every_reader_in. Every judgement below, and the server's own inserts, call them; each is one
-- expression in SQL, so a query calling it is planned as if the expression were written in it and no call is
-- paid. The server's C++ rule (src/db/event_confinement.cpp) is checked against them state by state.
create function event_repo_lets_every_reader_in(is_active boolean, status text, visibility text) returns boolean
language sql immutable parallel safe as $$
    select is_active and status <> 'deleted' and visibility = 'public'
$$;

create function event_pull_lets_every_reader_in(visibility text) returns boolean
language sql immutable parallel safe as $$
    select visibility = 'public'
$$;

-- An event judged while a change of who may see its repository is under way was judged on the repository as
-- it was before the change, and the change's own judgement of the repository's events did not see it, as it was
-- not committed yet: it stayed open while the repository was private. A writer now takes this lock, shared, on
-- every repository it judges an event by before the statement that judges it, and a change of who may see a
-- repository or a pull takes it alone before it judges their events: the change waits for the events judged
-- before it and sees them once committed; an event judged after it waits for its commit and is judged on the
-- repository as the change leaves it. Keys are the repository's id folded into 31 bits (two repositories sharing
-- a key only wait for each other) under a class of their own.
create function event_confinement_lock_class() returns integer
language sql immutable parallel safe as $$
    select 1163282766
$$;

create function event_confinement_lock_key(repo_id bigint) returns integer
language sql immutable parallel safe as $$
    select (repo_id % 2147483647)::integer
$$;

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
                pull_open := exists (select from repo_pull where repo_pull.id = pull_id
                                                             and event_pull_lets_every_reader_in(repo_pull.visibility));
            else
                select event_repo_lets_every_reader_in(repo.is_active, repo.status, repo.visibility),
                       exists (select from repo_pull where repo_pull.id = pull_id
                                                       and event_pull_lets_every_reader_in(repo_pull.visibility))
                into is_open, pull_open
                from repo where repo.id = repo_id;
            end if;
        else
            continue when repo_id = any(open_repos);
            select event_repo_lets_every_reader_in(repo.is_active, repo.status, repo.visibility) into is_open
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

-- The repositories whose lock an event's judgement by the table takes, in the order it takes them.
create function event_named_repo_keys(scopes text[]) returns integer[]
language sql immutable parallel safe as $$
    select coalesce(array_agg(distinct event_confinement_lock_key(split_part(split_part(scope, ':', 2), '/', 1)::bigint)
                              order by event_confinement_lock_key(split_part(split_part(scope, ':', 2), '/', 1)::bigint)),
                    '{}')
    from unnest(scopes) as named(scope)
    where scope ~ '^(repo|pull|thread):[1-9][0-9]{0,17}(/|$)'
$$;

-- The table's judgement takes the locks first, in a statement of its own, and judges in the next one, on what is
-- committed by then.
create or replace function event_confinement_insert() returns trigger
language plpgsql as $$
begin
    perform pg_advisory_xact_lock_shared(event_confinement_lock_class(), held.key)
    from unnest(event_named_repo_keys(new.scopes)) as held(key);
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
    select event_repo_lets_every_reader_in(repo.is_active, repo.status, repo.visibility) into is_open
    from repo where repo.id = repo_id;
    if is_open and pull_id is not null then
        is_open := exists (select from repo_pull where repo_pull.id = pull_id and event_pull_lets_every_reader_in(repo_pull.visibility));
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
    perform pg_advisory_xact_lock(event_confinement_lock_class(), event_confinement_lock_key(new.id));
    if event_repo_lets_every_reader_in(new.is_active, new.status, new.visibility) then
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
    when (event_repo_lets_every_reader_in(old.is_active, old.status, old.visibility)
          is distinct from event_repo_lets_every_reader_in(new.is_active, new.status, new.visibility))
    execute function event_confinement_follow_repo();

create or replace function event_confinement_follow_pull() returns trigger
language plpgsql set enable_seqscan = off as $$
begin
    perform pg_advisory_xact_lock(event_confinement_lock_class(), held.key)
    from (select distinct event_confinement_lock_key(repo_id) as key
          from unnest(array[new.target_repo_id, new.source_repo_id]) as side(repo_id)
          order by 1) as held;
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
