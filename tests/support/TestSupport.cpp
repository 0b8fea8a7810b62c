// placeholder, replaced by the fixtures
