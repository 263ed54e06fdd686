-- Which live server took the push of an ended one to finish it (its mark; empty while none has), so that two
-- passes never both run what follows from the push, how often finishing it failed and when it is tried again,
-- so that a push that cannot be finished is told once and holds no other back, and whether what follows from it
-- in the pulls ran already (a later try then stores its events alone).
alter table push_intent add column claimed_by text not null default '';
alter table push_intent add column failed_attempts integer not null default 0;
alter table push_intent add column retry_at timestamptz;
alter table push_intent add column pulls_seen_to boolean not null default false;
