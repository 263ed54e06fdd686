alter table repo_thread drop column size;
