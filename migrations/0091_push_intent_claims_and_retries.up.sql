-- Which live server took the push of an ended one to finish it (its mark; empty while none has), so that two
-- passes never both run what follows from the push, and how often storing its events failed and when it is
-- tried again, so that a push that cannot be finished is told once and holds no other back.
alter table push_intent add column claimed_by text not null default '';
alter table push_intent add column failed_attempts integer not null default 0;
alter table push_intent add column retry_at timestamptz;
