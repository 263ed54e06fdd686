-- Back to the table's judgement of every new event that names a repository, a pull or a thread, whatever
-- confinement its writer gave.
drop trigger event_confinement_insert on event;
create trigger event_confinement_insert before insert on event
    for each row when (new.confined_by is not null or new.scopes::text ~ '(repo|pull|thread):')
    execute function event_confinement_insert();
alter table event alter column confined_by drop default;
drop function event_confinement_of(bigint, bigint);
