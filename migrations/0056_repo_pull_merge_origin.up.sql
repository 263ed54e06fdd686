alter table repo_pull add column merge_origin text not null default 'voskarn';
alter table repo_pull add constraint valid_repo_pull_merge_origin check (merge_origin in ('voskarn', 'indirect'));
-- A merge found after the fact cannot know the target commit from before it.
alter table repo_pull drop constraint valid_repo_pull_merged_metadata;
alter table repo_pull add constraint valid_repo_pull_merged_metadata check (
    status <> 'merged'
    or (merged_by_id is not null and merged_at is not null and merge_commit_oid is not null
        and source_oid_at_merge is not null
        and (target_oid_before_merge is not null or merge_origin = 'indirect'))
);
