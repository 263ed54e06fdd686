-- Back to the change that judges its repository's events in its own transaction. What is still noted is judged
-- first, so nothing stays stored as an earlier standing left it.
select event_confinement_judge_noted(repo_id, 4611686018427387904) from event_confinement_noted;
drop function event_confinement_judge_noted(bigint, bigint);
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
drop table event_confinement_noted;
