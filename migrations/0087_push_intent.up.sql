-- Pushes in progress: the reference commands a push is about to apply, committed before its references move
-- and removed in the transaction that stores the push's events. A row that outlives its push (the process
-- died after the references moved, or the events' transaction failed) is finished at the next start: each
-- command whose reference now holds its new value gets the event, pull bookkeeping and hidden heads the live
-- push would have given it; the others are passed over.
create table push_intent (
    id bigint generated always as identity primary key,
    repo_id bigint not null references repo (id) on delete cascade,
    pusher_id bigint not null references user_ (id) on delete cascade,
    ref_names text[] not null,
    old_oids text[] not null,
    new_oids text[] not null,
    created_at timestamptz not null default now()
);
