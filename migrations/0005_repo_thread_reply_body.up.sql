alter table repo_thread_reply rename column content_md to body;
