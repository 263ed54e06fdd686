-- Merges in progress: the branch move an in-product merge is about to make, committed before the branch
-- moves and removed in the transaction that records the pull merged. A row that outlives its merge (the
-- process died between the branch's move and that transaction, or the transaction failed) tells whoever next
-- touches the pull what the merge left: the planned merge commit on the branch is recorded as that merge,
-- anything else is dropped. Two merges of one pull racing for the branch each keep their own row; the
-- branch's compare-and-swap lets only one of them move it.
create table repo_pull_merge_intent (
    pull_id bigint not null references repo_pull (id) on delete cascade,
    merge_commit_oid text not null,
    target_repo_id bigint not null references repo (id) on delete cascade,
    pull_number integer not null,
    target_ref text not null,
    actor_id bigint not null references user_ (id),
    target_oid_before text not null,
    source_oid text not null,
    created_at timestamptz not null default now(),
    primary key (pull_id, merge_commit_oid)
);
