-- A user's history reads that user's events newest first and stops at its page: through this index it walks
-- only the actor's own events, in order, instead of every event of the site.
create index idx_event_actor on event (actor_user_id, id);
