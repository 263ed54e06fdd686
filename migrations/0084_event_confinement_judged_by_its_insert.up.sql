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
