-- Every event stored paid a call of the confinement trigger's function and an entry in the index of all of an
-- actor's events, beside the two that split them into open and confined; what a write pays for its event it pays
-- inside the stretch where it holds its row (a team's, a lock's guard), so every other writer of that row waits
-- for it too.
--
-- A list that names no repository, pull or thread (a team's event, a user's) never confines, so the trigger's
-- own condition passes it by without the call; a confinement the writer gave is still judged, whatever the list.
-- The condition reads the list as text: a stored address holds no character that text would quote, and a list
-- it passes by that is no valid list is refused by the table's check as before.
drop trigger event_confinement_insert on event;
create trigger event_confinement_insert before insert on event
    for each row when (new.confined_by is not null or new.scopes::text ~ '(repo|pull|thread):')
    execute function event_confinement_insert();

-- The walk over all of an actor's events in order is read only for the confined ones (a history that reaches
-- many repositories); the open ones have an index of their own. An index of the confined ones alone serves
-- that walk, and an open event is stored with one actor entry, as before the split.
drop index idx_event_actor;
create index idx_event_actor_confined_walk on event (actor_user_id, id) where confined_by is not null;
