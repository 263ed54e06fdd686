-- Every event stored paid a call of the confinement trigger's function, and what a write pays for its event it
-- pays inside the stretch where it holds its row (a team's, a lock's guard), so every other writer of that row
-- waits for it too.
--
-- A list that names no repository, pull or thread (a team's event, a user's) never confines, so the trigger's
-- own condition passes it by without the call; a confinement the writer gave is still judged, whatever the list.
-- The condition reads the list as text: a stored address holds no character that text would quote, and a list
-- it passes by that is no valid list is refused by the table's check as before.
drop trigger event_confinement_insert on event;
create trigger event_confinement_insert before insert on event
    for each row when (new.confined_by is not null or new.scopes::text ~ '(repo|pull|thread):')
    execute function event_confinement_insert();
