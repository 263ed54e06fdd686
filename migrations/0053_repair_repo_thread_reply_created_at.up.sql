update repo_thread_reply r
set reply_created_at = first.created_at
from repo_thread_reply first
where first.thread_id = r.thread_id and first.number = r.number and first.version = 1
  and r.reply_created_at is distinct from first.created_at;
