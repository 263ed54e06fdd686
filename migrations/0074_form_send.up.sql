-- Page forms sent with a one-time value: the value a form page handed the signed-in user, and the page of the
-- record that form made. The row commits with the record, so a form sent again (going back after a post)
-- lands on that record instead of making a second one; two sends racing with one value meet on the key and
-- only one makes its record. A row is of use only while such a page may still be open: rows older than a
-- day are dropped as new ones are written.
create table form_send (
    user_id bigint not null references user_ (id) on delete cascade,
    once text not null,
    place text not null,
    created_at timestamptz not null default now(),
    primary key (user_id, once)
);
create index form_send_created_at_idx on form_send (created_at);
