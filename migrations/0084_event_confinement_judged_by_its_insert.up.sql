-- The table's judgement of a new event's confinement costs a call of a function of its own, as much as the rest of
-- the insert, and a write pays it while it holds its rows. The server's inserts judge the event themselves, in
-- the insert, when the event names one repository and at most one pull (nearly every event): they give the
-- confinement, and what a writer gives is kept. An insert that leaves it out gets the column's default, which
-- marks the event for the table's judgement; that judgement replaces the mark, so no stored event keeps it.
alter table event alter column confined_by set default -1;
drop trigger event_confinement_insert on event;
create trigger event_confinement_insert before insert on event
    for each row when (new.confined_by = -1)
    execute function event_confinement_insert();

-- The judgement an insert makes for an event that names one repository (`repo_id`) and at most one pull
-- (`pull_id`), for a site whose tables may still be a page or two: the plan a session makes of a probe of a table
-- that small reads it through, and the session keeps that plan however far the table grows. The function's
-- probes go by key whatever the tables held when they were planned.
create function event_confinement_of(repo_id bigint, pull_id bigint) returns bigint
language plpgsql stable set enable_seqscan = off as $$
declare
    is_open boolean;
begin
    select repo.is_active and repo.status <> 'deleted' and repo.visibility = 'public' into is_open
    from repo where repo.id = repo_id;
    if is_open and (pull_id is null
                    or exists (select from repo_pull where repo_pull.id = pull_id and repo_pull.visibility = 'public')) then
        return null;
    end if;
    return repo_id;
end;
$$;
