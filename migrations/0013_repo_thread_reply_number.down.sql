drop index unique_repo_thread_reply_number;
alter table repo_thread_reply drop column number;
