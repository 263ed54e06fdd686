-- Which server kept a push's intent, so that a live server finishes only the pushes of servers that ended, and
-- what a later push found each named reference holding when it moved it: the value the reference held just
-- after the earlier push's own window, which tells whether that push moved it once the reference has moved
-- again, and that it did not when a later push made the same move.
alter table push_intent add column server_id text not null default '';

create table push_intent_seen (
    push_intent_id bigint not null references push_intent (id) on delete cascade,
    ref_name text not null,
    -- the intent of the push that moved the reference, the earliest after this one winning
    seen_by bigint not null,
    -- the value the reference held when that push moved it; all zeros for none
    seen_oid text not null,
    primary key (push_intent_id, ref_name)
);
