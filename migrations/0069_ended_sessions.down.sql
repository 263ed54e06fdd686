-- Sign-out no longer ends a session on the server: a kept copy of the cookie signs in again until it expires.
drop table ended_session;
