alter table repo_pull add column source_oid_at_merge text;
alter table repo_pull add column target_oid_before_merge text;
alter table repo_pull drop constraint valid_repo_pull_merged_metadata;
alter table repo_pull add constraint valid_repo_pull_merged_metadata check (
    status <> 'merged'
    or (merged_by_id is not null and merged_at is not null and merge_commit_oid is not null
        and source_oid_at_merge is not null and target_oid_before_merge is not null)
);
