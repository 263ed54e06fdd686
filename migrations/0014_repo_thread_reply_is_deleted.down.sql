alter table repo_thread_reply drop column is_deleted;
