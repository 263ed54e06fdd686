-- Sessions ended by sign-out. Every sign-in gives its session a random id that the session cookie carries; a
-- cookie whose id is listed here is signed out, so a copy kept from before the sign-out signs nobody in. Only
-- the sign-out's own session ends: the account's other sessions go on. A row matters only while its cookie
-- could still be current, and is purged once its sign-in is older than the session lifetime.
create table ended_session (
    session_id uuid primary key,
    signed_in_at timestamptz not null
);

create index ended_session_signed_in_at_idx on ended_session (signed_in_at);
