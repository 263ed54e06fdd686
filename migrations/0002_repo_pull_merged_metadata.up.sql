alter table repo_pull add constraint valid_repo_pull_merged_metadata check (
    status <> 'merged'
    or (merged_by_id is not null and merged_at is not null and merge_commit_oid is not null)
);
