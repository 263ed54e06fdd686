create table content_attachment (
    id bigserial primary key,
    file_upload_id bigint not null references file_upload (id),
    thread_id bigint references repo_thread (id),
    reply_id bigint references repo_thread_reply (id),
    pull_id bigint references repo_pull (id),
    pull_review_id bigint references repo_pull_review (id),
    attached_by_id bigint not null references user_ (id),
    created_at timestamptz not null default now(),
    constraint content_attachment_one_entity check (num_nonnulls(thread_id, reply_id, pull_id, pull_review_id) = 1)
);
create unique index content_attachment_thread_upload on content_attachment (thread_id, file_upload_id)
    where thread_id is not null;
create unique index content_attachment_reply_upload on content_attachment (reply_id, file_upload_id)
    where reply_id is not null;
create unique index content_attachment_pull_upload on content_attachment (pull_id, file_upload_id)
    where pull_id is not null;
create unique index content_attachment_review_upload on content_attachment (pull_review_id, file_upload_id)
    where pull_review_id is not null;
