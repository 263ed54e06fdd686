alter table repo_thread drop column is_deleted;
