no separator here
