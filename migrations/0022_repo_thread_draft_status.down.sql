-- Lossy rollback: draft threads become open ones.
alter table repo_thread drop constraint valid_repo_thread_status;
update repo_thread set status = 'open' where status = 'draft';
alter table repo_thread add constraint valid_repo_thread_status check (status in ('open', 'closed', 'done'));
