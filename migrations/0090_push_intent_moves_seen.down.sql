drop table push_intent_seen;
alter table push_intent drop column server_id;
