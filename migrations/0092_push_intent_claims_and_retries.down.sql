alter table push_intent drop column pulls_seen_to;
alter table push_intent drop column retry_at;
alter table push_intent drop column failed_attempts;
alter table push_intent drop column claimed_by;
