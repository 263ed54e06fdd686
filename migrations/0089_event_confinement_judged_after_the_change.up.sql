-- A change of who may see a repository judged every event of it again inside its own transaction: it held the
-- repository's row for as long as the repository's history took to judge (seconds at a few hundred thousand
-- events), and every other write of the repository waited behind it. The change now notes that its repository's
-- events are to be judged again and judges the first span of the pass itself: a repository with no more events to
-- judge than a span is judged whole there, as before; a longer history is judged after the commit, a span of event
-- ids at a time, each span a transaction of its own that holds no repository row. The writer of the change judges
-- the rest before it answers; the server judges whatever is left noted (a change written by other means, a writer
-- stopped half-way). Until then an event may still be stored open while its repository is private: every list of
-- events judges each event by its repositories as they are, so none is shown where it may not be, and the stored
-- judgement only spares the history walks the events a reader may not see.
create table event_confinement_noted (
    repo_id bigint primary key,
    -- Counted up by each change of who may see the repository; a pass judges for the count it started at, and a
    -- change meanwhile starts another.
    generation bigint not null default 1,
    judging bigint not null default 0,
    judged_to bigint not null default 0,   -- the pass under way has judged the events of ids up to this one
    judge_until bigint not null default 0  -- and ends at this one: every later event was judged after the change
);

-- The change still takes its repository's lock alone: it waits for the events judged on the repository as it was
-- (the pass meets them once they are committed), and an event judged after it waits for its commit.
create or replace function event_confinement_follow_repo() returns trigger
language plpgsql as $$
begin
    perform pg_advisory_xact_lock(event_confinement_lock_class(), event_confinement_lock_key(new.id));
    insert into event_confinement_noted as noted (repo_id) values (new.id)
    on conflict (repo_id) do update set generation = noted.generation + 1;
    -- The pass's first span, of as many ids as the pass's own spans (event_confinement::kJudgedSpan).
    perform event_confinement_judge_noted(new.id, 5000);
    return null;
end;
$$;

-- One span of the noted pass of `repo`: the events of ids in the next `span` ids, judged on the repository as it is
-- now. A repository that lets every reader in no longer confines the events it confined: they are judged again (a
-- lesser private repository or a private pull may still confine them). One that does not confines the events
-- naming it, its threads or its pulls, unless a lesser repository does. A pass with no more than `span` events to
-- judge is judged whole in its first call, found by the indexes (the repository's confined events, or the scopes
-- naming it), so a repository with a short history costs as little as it always did. True when the pass is over
-- and the note gone; a note taken by another judge's span is waited for, and nothing noted is true at once.
create function event_confinement_judge_noted(repo bigint, span bigint) returns boolean
language plpgsql set enable_seqscan = off as $$
declare
    noted event_confinement_noted;
    is_open boolean;
    names text[];
    upto bigint;
    whole boolean := false;
begin
    -- Shared, before the note, in the order the change takes them: a change waits for this span and a pull's
    -- change does not judge the same events beside it.
    perform pg_advisory_xact_lock_shared(event_confinement_lock_class(), event_confinement_lock_key(repo));
    select * into noted from event_confinement_noted where repo_id = repo for update;
    if not found then
        return true;
    end if;
    select event_repo_lets_every_reader_in(r.is_active, r.status, r.visibility) into is_open from repo r where r.id = repo;
    is_open := is_open is not false;  -- a repository no longer stored confines nothing
    if not is_open then
        names := array['repo:' || repo]
                 || array(select 'pull:' || repo || '/' || repo_pull.id from repo_pull
                          where repo_pull.target_repo_id = repo or repo_pull.source_repo_id = repo)
                 || array(select 'thread:' || repo || '/' || repo_thread.id from repo_thread
                          where repo_thread.repo_id = repo);
    end if;
    if noted.judging <> noted.generation then
        noted.judging := noted.generation;
        noted.judged_to := coalesce((select min(event.id) from event), 1) - 1;
        noted.judge_until := coalesce((select max(event.id) from event), 0);
        if is_open then
            whole := (select count(*) from (select from event where event.confined_by = repo limit span + 1) as few) <= span;
        else
            whole := (select count(*)
                      from (select from event
                            where event.scopes && names and (event.confined_by is null or event.confined_by > repo)
                            limit span + 1) as few) <= span;
        end if;
    end if;
    upto := case when whole then noted.judge_until else least(noted.judged_to + greatest(span, 1), noted.judge_until) end;
    -- Each judged once, before any of them changes.
    if is_open and whole then
        with judged as materialized (
            select event.id, event_confining_repo(event.scopes) as confined_by
            from event
            where event.confined_by = repo
        )
        update event set confined_by = judged.confined_by
        from judged
        where event.id = judged.id and event.confined_by is distinct from judged.confined_by;
    elsif is_open then
        -- A span goes by the ids alone: the index of the repository's events would be read whole for each span.
        with judged as materialized (
            select event.id, event_confining_repo(event.scopes) as confined_by
            from event
            where event.id > noted.judged_to and event.id <= upto and coalesce(event.confined_by = repo, false)
        )
        update event set confined_by = judged.confined_by
        from judged
        where event.id = judged.id and event.confined_by is distinct from judged.confined_by;
    elsif whole then
        update event set confined_by = repo
        where event.scopes && names and (event.confined_by is null or event.confined_by > repo);
    else
        update event set confined_by = repo
        where event.id > noted.judged_to and event.id <= upto
          and coalesce(event.confined_by is null or event.confined_by > repo, false)
          and coalesce(event.scopes && names, false);
    end if;
    if upto >= noted.judge_until then
        delete from event_confinement_noted where repo_id = repo;
        return true;
    end if;
    update event_confinement_noted
    set judging = noted.judging, judged_to = upto, judge_until = noted.judge_until
    where repo_id = repo;
    return false;
end;
$$;
