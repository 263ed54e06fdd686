alter table site_settings add column signups_require_invite boolean not null default false;

create table signup_invite (
    id bigint generated always as identity primary key,
    uuid uuid not null default gen_random_uuid(),
    created_by_id bigint not null references user_ (id),
    created_at timestamptz not null default now(),
    expires_at timestamptz,
    status text not null default 'pending',
    email text,
    user_id bigint references user_ (id),
    accepted_at timestamptz,
    constraint valid_signup_invite_status check (status in ('pending', 'accepted', 'deleted')),
    constraint valid_signup_invite_email check (
        email is null
        or email ~ '^[a-zA-Z0-9.!#$%&''*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$'),
    constraint signup_invite_status_user_id check (
        (status = 'accepted' and user_id is not null)
        or (status in ('pending', 'deleted') and user_id is null)),
    constraint signup_invite_status_accepted_at check (
        (status = 'accepted' and accepted_at is not null)
        or (status in ('pending', 'deleted') and accepted_at is null)),
    constraint signup_invite_accepted_before_expiry check (
        status <> 'accepted' or expires_at is null or accepted_at < expires_at)
);
create unique index unique_signup_invite_uuid on signup_invite (uuid);
-- Only pending invites compete for an address: used and deleted ones may pile up.
create unique index unique_signup_invite_email on signup_invite (lower(email)) where status = 'pending';
