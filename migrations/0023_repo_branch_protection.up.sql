create table branch_protection (
    id bigint generated always as identity primary key,
    uuid uuid not null default gen_random_uuid(),
    repo_id bigint not null references repo (id),
    branch_pattern text not null,
    require_pull boolean not null default false,
    require_pull_single_commit boolean not null default false,
    require_fastforward boolean not null default true,
    require_owner_merge boolean not null default false,
    require_num_approvals smallint not null default 0
);
create unique index unique_branch_protection_uuid on branch_protection (uuid);
create unique index unique_branch_protection_repo_pattern on branch_protection (repo_id, branch_pattern);

create table branch_protection_approver (
    branch_protection_id bigint not null references branch_protection (id),
    user_id bigint not null references user_ (id),
    constraint unique_branch_protection_approver primary key (branch_protection_id, user_id)
);

create table repo_pull_review (
    id bigint generated always as identity primary key,
    uuid uuid not null default gen_random_uuid(),
    repo_pull_id bigint not null references repo_pull (id),
    created_by_id bigint not null references user_ (id),
    status text not null default 'open',
    body text not null default '',
    created_at timestamptz not null default now(),
    updated_at timestamptz,
    constraint valid_repo_pull_review_status check (status in ('open', 'approved', 'changes', 'closed'))
);
create unique index unique_repo_pull_review_uuid on repo_pull_review (uuid);
-- A deleted review must not keep its author from reviewing the pull again.
create unique index unique_repo_pull_review_user on repo_pull_review (repo_pull_id, created_by_id)
    where status <> 'deleted';
