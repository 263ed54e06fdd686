alter table repo_pull_review drop constraint valid_repo_pull_review_status;
alter table repo_pull_review add constraint valid_repo_pull_review_status
    check (status in ('open', 'approved', 'changes', 'closed', 'deleted'));
