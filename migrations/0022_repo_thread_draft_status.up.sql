alter table repo_thread drop constraint valid_repo_thread_status;
alter table repo_thread add constraint valid_repo_thread_status check (status in ('open', 'draft', 'closed', 'done'));
