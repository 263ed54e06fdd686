-- Lossy rollback: the old thread kinds and statuses cannot be told apart any more, so "change" becomes
-- "discussion" and "done" becomes "closed"; reply kinds and statuses stay as they are.
alter table repo_thread drop constraint valid_repo_thread_kind;
update repo_thread set kind = 'discussion' where kind = 'change';
alter table repo_thread add constraint valid_repo_thread_kind
    check (kind in ('discussion', 'feature', 'enhancement', 'bug', 'task'));

alter table repo_thread drop constraint valid_repo_thread_status;
update repo_thread set status = 'closed' where status = 'done';
alter table repo_thread add constraint valid_repo_thread_status
    check (status in ('open', 'decided', 'implemented', 'closed'));

alter table repo_thread_reply drop constraint valid_repo_thread_reply_kind;
alter table repo_thread_reply add constraint valid_repo_thread_reply_kind check (kind in (
    'comment', 'proposal', 'review', 'decision', 'implementation', 'goal', 'verification', 'question'));

alter table repo_thread_reply drop constraint valid_repo_thread_reply_status;
alter table repo_thread_reply add constraint valid_repo_thread_reply_status check (status in (
    'open', 'accepted', 'rejected', 'superseded', 'resolved'));
