drop index unique_repo_thread_number;
alter table repo_thread drop column number;
