-- A reviewer has one review row per pull for good: a deleted review keeps its slot, so its author revises
-- nothing by deleting and starting again. Fails, naming the pull and reviewer, while a reviewer already has a
-- deleted review beside a later one on the same pull: which of the two should go is the operator's call.
drop index unique_repo_pull_review_user;
create unique index unique_repo_pull_review_user on repo_pull_review (repo_pull_id, created_by_id);
