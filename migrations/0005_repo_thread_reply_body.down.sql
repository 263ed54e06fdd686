alter table repo_thread_reply rename column body to content_md;
