-- Back to the trigger called for every event stored.
drop trigger event_confinement_insert on event;
create trigger event_confinement_insert before insert on event
    for each row execute function event_confinement_insert();
