alter table repo_thread_reply add column reply_created_at timestamptz;
update repo_thread_reply r
set reply_created_at = first.created_at
from repo_thread_reply first
where first.thread_id = r.thread_id and first.number = r.number and first.version = 1;
alter table repo_thread_reply alter column reply_created_at set default now();
alter table repo_thread_reply alter column reply_created_at set not null;
create index repo_thread_reply_thread_reply_created_at on repo_thread_reply (thread_id, reply_created_at asc);
