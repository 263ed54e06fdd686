drop index idx_event_actor;
