drop index unique_repo_pull_review_user;
create unique index unique_repo_pull_review_user on repo_pull_review (repo_pull_id, created_by_id)
    where status <> 'deleted';
