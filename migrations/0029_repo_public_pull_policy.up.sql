alter table repo add column public_repo_pull_policy text not null default 'any';
alter table repo add constraint valid_public_repo_pull_policy
    check (public_repo_pull_policy in ('any', 'team', 'owner'));
