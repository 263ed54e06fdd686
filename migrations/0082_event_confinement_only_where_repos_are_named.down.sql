-- Back to the trigger called for every event stored and the index of all of an actor's events.
create index idx_event_actor on event (actor_user_id, id);
drop index idx_event_actor_confined_walk;
drop trigger event_confinement_insert on event;
create trigger event_confinement_insert before insert on event
    for each row execute function event_confinement_insert();
