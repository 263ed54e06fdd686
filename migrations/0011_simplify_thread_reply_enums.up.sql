alter table repo_thread drop constraint valid_repo_thread_kind;
update repo_thread set kind = 'change' where kind in ('feature', 'enhancement', 'bug');
alter table repo_thread add constraint valid_repo_thread_kind check (kind in ('discussion', 'change', 'task'));

alter table repo_thread drop constraint valid_repo_thread_status;
update repo_thread set status = 'done' where status in ('decided', 'implemented');
alter table repo_thread add constraint valid_repo_thread_status check (status in ('open', 'closed', 'done'));

alter table repo_thread_reply drop constraint valid_repo_thread_reply_kind;
update repo_thread_reply set kind = 'comment' where kind in ('goal', 'verification', 'question');
alter table repo_thread_reply add constraint valid_repo_thread_reply_kind
    check (kind in ('comment', 'proposal', 'review', 'decision', 'implementation'));

alter table repo_thread_reply drop constraint valid_repo_thread_reply_status;
update repo_thread_reply set status = 'rejected' where status = 'superseded';
update repo_thread_reply set status = 'accepted' where status = 'resolved';
alter table repo_thread_reply add constraint valid_repo_thread_reply_status
    check (status in ('open', 'accepted', 'rejected'));
